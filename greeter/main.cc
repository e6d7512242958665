int main() { return 0; }  // replaced when the template engine lands
