/*
 * Hands control to orvia::app::run and returns its result as the exit status.
 */
#include "app/run.hpp"

int main() { return orvia::app::run(); }
