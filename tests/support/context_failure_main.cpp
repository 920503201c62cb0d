// Start-up of a build whose compiled service origin does not parse.
#include "app/app_main.hpp"

int main() { return talvo::program_entry(); }
