// The ctest labels of a test suite, declared in the test source beside the suite:
//
//   TOVRIK_SUITE_LABELS(HttpService, threads);
//
// ctest reads these declarations from the sources each time it lists the tests
// (tests/suite_labels.cmake) and gives every test of the suite the labels, its parameterised
// instances ("Signals/ControllerStop.…") included. The labels in use:
//   threads  the suite starts threads or processes (tasks, the bus link, Redis, HTTP, logs
//            written from several tasks, the controller or the simulator run as a process):
//            the ThreadSanitizer stage runs exactly these.
// A declaration of a suite the file does not hold fails the test run, so a renamed suite
// cannot silently drop out of a stage. Tests named Slow… get the label `slow` by their name.
#pragma once

// Compiles to nothing: the declaration is read by ctest, not by the compiler. The static
// assertion keeps it a declaration that ends with a semicolon at namespace scope.
#define TOVRIK_SUITE_LABELS(suite, ...) static_assert(sizeof(#suite " " #__VA_ARGS__) > 2)
