// Source carrier only; see Cargo.toml.
