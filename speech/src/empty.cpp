// Keeps the library non-empty while modules are being added.
