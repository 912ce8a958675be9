// The program's entry point; the rest of console lives in console.cpp so the
// tests can link it with fake X entry points.
#include "console.hpp"

int main(int argc, char** argv)
{
	return console_main(argc, argv);
}
