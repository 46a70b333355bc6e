// Empty: this target only builds the precompiled header every target reuses.
