// Filled in with the staging walk.
