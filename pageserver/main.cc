int main() { return 0; }  // replaced when the listener lands
