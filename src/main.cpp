#include "app/app_main.hpp"

int main() { return talvo::program_entry(); }
