package ifneeded crypto 1.0 {load {} Crypto}
