// Filled by the file utilities module.
