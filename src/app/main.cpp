/*
 * Hands the process arguments to sc::app::Main and returns its exit status.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return sc::app::Main(argc, argv); }
