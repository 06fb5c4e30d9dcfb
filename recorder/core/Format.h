#pragma once
// Number texts shared by the journal, the manifest, chunk comments and messages.
#include <string>

namespace morvaglint::recorder {

// Shortest text that reads back as the same double: "30.0", "61.25", "2.1e-05" (exponent form below 1e-4).
std::string formatDouble(double x);

// Lesson seconds rounded to six decimals, halves away from zero.
double secs(double x);

// One decimal, as meters and elapsed times are reported; a non-finite value gives -120.
double round1(double x);

// Fixed-point text with the given number of decimals ("%.3f").
std::string fixed(double x, int decimals);

} // namespace morvaglint::recorder
