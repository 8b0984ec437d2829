#include "app/app.h"

int main(int argc, char** argv) { return zel::app::Main(argc, argv); }
