/* The one declaration of the SDK's string.h the example uses. */
int strcmp(const char* a, const char* b);
