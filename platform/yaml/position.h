// Where in the YAML text something is: line and column, from 1.
#pragma once

namespace tmsh::yaml {

struct Position {
    int line = 0;
    int column = 0;
};

}  // namespace tmsh::yaml
