/* The one declaration of the SDK's stdio.h the example uses. */
int printf(const char* format, ...);
