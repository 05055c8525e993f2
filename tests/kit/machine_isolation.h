#pragma once

// Every test program runs in mount and network namespaces of its own, so
// what the machine holds (a site's settings in /etc/xdg, a server on its
// 127.0.0.1) changes no result: / is private, /etc/xdg an empty tmpfs and the
// network only a loopback of its own. Children (the loader, peers, apache2,
// squid, `nobody` children, death-test children) inherit it.
//
// As root the namespaces are made directly; as an ordinary user inside a
// user namespace that maps the user to itself, so getuid() stays what it was
// and the tests that need root still skip.

#include <string>

namespace kit {

// Set in the environment once a program is isolated; a test program that a
// test starts again (a death test, a child in a namespace the test made)
// inherits that isolation and makes none of its own.
inline constexpr char kIsolatedVar[] = "TOLVAR_TEST_ISOLATED";

// Must run before the process starts its second thread (the kernel refuses
// a new mount or user namespace to a process whose threads share its file
// system state). Returns an empty text on success, or why it failed.
std::string isolateFromMachine();

} // namespace kit
