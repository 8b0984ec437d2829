// Keeps a module library non-empty while its first sources are being written.
