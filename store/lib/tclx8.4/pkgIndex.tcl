package ifneeded Tclx 8.4 {load {} Tclx}
