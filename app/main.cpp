/*
 * Passes the untouched argument array to run_front, whose result becomes the exit status.
 */
#include "app/front.h"

int main(int argc, char** argv) {
  return qelvo::app::run_front(argc, argv);
}
