// Dereferences null: under a correctly set up wine this ends with a failing status.
int main() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
