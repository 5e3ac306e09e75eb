package ifneeded mime2 1.0 {load {} Mime}
