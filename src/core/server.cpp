// Filled by supervision.
