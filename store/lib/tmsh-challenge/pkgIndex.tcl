package ifneeded tmsh-challenge 1.0.0 {load {} Challenge}
