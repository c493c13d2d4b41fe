/* What the Visual C++ runtime would give the host library's example: an
 * entry point that calls main and ends the process with its status, and the
 * symbol that MSVC-mode objects with floating point expect. printf itself
 * comes from msvcrt.dll. */
int main(int argc, char** argv);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

int _fltused;

void start_host(void) {
    static char name[] = "example";
    static char* argv[] = {name, 0};
    ExitProcess((unsigned int)main(1, argv));
}
