#include "logs.h"
int main() { return 0; }
