// The zeb executable: the whole run is the interpreter's main routine.
#include "interpreter/zeb.hpp"

int main() { return zeb::zeb_main(); }
