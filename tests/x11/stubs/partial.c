/* A libXtst that has the pointer entry points but not XTestFakeKeyEvent. */
int XTestFakeMotionEvent(void* d, int screen, int x, int y, unsigned long delay)
{
	(void)d; (void)screen; (void)x; (void)y; (void)delay;
	return 1;
}

int XTestFakeButtonEvent(void* d, unsigned int button, int press, unsigned long delay)
{
	(void)d; (void)button; (void)press; (void)delay;
	return 1;
}
