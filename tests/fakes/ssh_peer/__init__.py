"""An SSH server scripted with Debian's asyncssh, for what OpenSSH's sshd
cannot be made to do on request."""
