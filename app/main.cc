/*
 * Hands control to run_app; if that returns, the process exits 0.
 */
#include "app/startup.h"

int main() { movelta::run_app(); }
