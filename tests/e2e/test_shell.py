"""The program shell: the prompt for arguments."""


def test_prompt_at_end_of_input_ends_with_zero(kipo):
    r = kipo(input=b"")
    assert r.returncode == 0
    assert r.stdout == b"Give ORV TAR arguments: "
