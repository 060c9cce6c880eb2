#include "app/main_program.hpp"

int main(int argc, char** argv) { return tav::app::run(argc, argv); }
