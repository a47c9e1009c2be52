/*
 * Hands the arguments to Run, whose result becomes the exit status.
 */
#include "app/startup.h"

int main(int argc, char** argv) { return morvalin::app::Run(argc, argv); }
