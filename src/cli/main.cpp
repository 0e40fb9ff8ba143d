#include <cstdio>

int main()
{
    std::puts("quorben-cli: not built yet");
    return 2;
}
