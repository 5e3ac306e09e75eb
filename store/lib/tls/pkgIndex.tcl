package ifneeded tls 1.7.22 {load {} Tls}
