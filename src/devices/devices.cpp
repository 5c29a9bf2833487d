// The device table.
namespace kipo {}
