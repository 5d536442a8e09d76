// kavo_converter_sage: converts the Sage entry files below the working
// directory into one summary file per client, month and year. Command-line
// arguments are ignored.
#include "bin/run.hpp"

int main() { return converter::bin::run(); }
