// The least a process can cost: the start-up floor the self-checks are held to.
int main() {
  return 0;
}
