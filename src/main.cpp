// Tavrel: the desktop proxy client.
#include "shell/gtk/run.hpp"

int main() { return tavrel::shell::gtk::run(); }
