/*
 * Passes the command line unchanged to fsktape_main, whose result becomes the exit status.
 */
#include "driver/driver.hpp"

int main(int argc, char** argv) { return fsktape_main(argc, argv); }
