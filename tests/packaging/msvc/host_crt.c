/* What the Visual C++ runtime would give the host library's example: an
 * entry point that calls main with the line "sim" and ends the process with its status, and the
 * symbol that MSVC-mode objects with floating point expect. printf itself
 * comes from msvcrt.dll. */
int main(int argc, char** argv);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

int _fltused;

void start_host(void) {
    static char name[] = "example", line[] = "sim";
    static char* argv[] = {name, line, 0};
    ExitProcess((unsigned int)main(2, argv));
}
