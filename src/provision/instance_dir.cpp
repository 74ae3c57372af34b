// Filled by instance provisioning.
