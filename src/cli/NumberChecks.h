#pragma once

#include <CLI/CLI.hpp>

#include <string>

// Checks of numeric options whose refusal says what is wanted in plain words
// ("-p: expected a whole number of 0 or more, not -5"), where CLI11's own range checks print
// the largest double in full.

// A whole number of `minimum` or more (up to the largest unsigned 64-bit value).
inline CLI::Validator wholeNumberFrom(long long minimum)
{
    const std::string wanted = "a whole number of " + std::to_string(minimum) + " or more";
    return CLI::Validator(
        [minimum, wanted](std::string& value) -> std::string {
            bool fits = false;
            if (!value.empty() && value.front() == '-') {
                long long number = 0;
                fits = CLI::detail::lexical_cast(value, number) && number >= minimum;
            } else {
                unsigned long long number = 0;
                fits = CLI::detail::lexical_cast(value, number) &&
                    (minimum <= 0 || number >= static_cast<unsigned long long>(minimum));
            }
            return fits ? std::string() : "expected " + wanted + ", not " + value;
        },
        "INT >= " + std::to_string(minimum));
}

// A number (decimals allowed) of 0 or more.
inline CLI::Validator numberFromZero()
{
    return CLI::Validator(
        [](std::string& value) -> std::string {
            double number = 0;
            return CLI::detail::lexical_cast(value, number) && number >= 0
                ? std::string()
                : "expected a number of 0 or more, not " + value;
        },
        "NUMBER >= 0");
}
