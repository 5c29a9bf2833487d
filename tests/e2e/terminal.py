"""Runs kipo with a pseudo-terminal as its controlling terminal, so that
what it reads from the console (/dev/tty) and, unless another standard input
is given, from standard input is typed by the test: the operator's answers
at a volume change. Standard output and error are kept apart, as pipes."""
import fcntl
import os
import subprocess
import termios

from conftest import KIPO

EOF_KEY = "\x04"  # end of input, typed at the start of a line


def run_at_terminal(runner, *args, answers="", stdin=None, env=None, timeout=60):
    """Runs kipo as runner runs it, answers typed ahead into its terminal.
    stdin (a path) is opened as standard input instead of the terminal."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO  # the answers are not echoed into the output
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    os.write(master, answers.encode())

    def take_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    full_env = dict(runner.env)
    if env:
        full_env.update(env)
    source = open(stdin, "rb") if stdin else slave
    try:
        proc = subprocess.run([KIPO, *args], cwd=runner.cwd, env=full_env, stdin=source,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=take_terminal, pass_fds=(slave,), timeout=timeout)
    finally:
        if stdin:
            source.close()
        os.close(slave)
        os.close(master)
    return proc
