// same_bytes A B: exit status 0 when the two files hold the same bytes, 1 when
// they differ, 2 when either cannot be read. For the batch-file tests, whose
// cmd has no byte-exact compare it can count on (wine's fc answers 0 always).
#include <cstdio>

namespace {

FILE* open_read(const char* path)
{
    return std::fopen(path, "rb");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    FILE* a = open_read(argv[1]);
    FILE* b = open_read(argv[2]);
    int status = a == nullptr || b == nullptr ? 2 : 0;
    while (status == 0) {
        int ca = std::fgetc(a);
        int cb = std::fgetc(b);
        if (ca != cb)
            status = 1;
        else if (ca == EOF)
            break;
    }
    if (a != nullptr)
        std::fclose(a);
    if (b != nullptr)
        std::fclose(b);
    return status;
}
