// The date parser.
namespace kipo {}
