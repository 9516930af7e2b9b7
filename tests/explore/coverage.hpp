// SPDX-License-Identifier: MIT
// What a run of the explorer reached: how many cases took each value of
// each dimension, and met each meeting it names.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "case.hpp"

namespace test::explore {

// The meetings a case reached, as it was drawn and settled, each in words
// with the program that met it.
std::vector<std::string> meetings_reached(const Case& c);

// Every meeting the explorer names that this machine can offer: a run of
// the fixed seed must reach each often.
std::vector<std::string> named_meetings();

// How many cases of a run took each value of each dimension, and reached
// each meeting.
class Coverage {
public:
    // Adds one case to the counts; calling it twice for a case counts that case twice. Each line
    // picks a dimension by its text and a value by its words, and a key seen for the first time
    // starts from 0. Dimensions that make sense for some cases only are counted under a condition,
    // so their totals can be below the number of cases.
    void count(const Case& c) {
        const auto yes_no = [](bool yes) { return yes ? "yes" : "no"; };
        ++values_["program"][word(program_words, c.program)];
        ++values_["input"][word(input_words, c.input)];
        // An input opened by its name has no position handed over to it, so "by name" takes the
        // place of the position's words.
        if (c.stored_input()) ++values_["reading position"][c.by_name ? "by name" : word(position_words, c.position)];
        ++values_["standard output"][word(output_words, c.output)];
        ++values_["standard error"][word(error_words, c.error)];
        // Counts names rather than cases: a case with two new files adds 2 to "a new file", and
        // one without names adds nothing.
        for (const Name name : c.names) ++values_["name"][word(name_words, name)];
        ++values_["place"][word(place_words, c.place)];
        // The mask is told in octal with at least three digits, as a shell shows it: 022 becomes
        // "022" and 0 becomes "000".
        std::array<char, 8> umask{};
        (void)std::snprintf(umask.data(), umask.size(), "%03o", static_cast<unsigned>(c.umask));
        ++values_["umask"][umask.data()];
        ++values_["file size limit"][yes_no(c.size_limit.has_value())];
        ++values_["descriptor limit"][c.descriptor_limit ? std::to_string(*c.descriptor_limit) : "none"];
        ++values_["SIGPIPE ignored"][yes_no(c.ignore_sigpipe)];
        ++values_["SIGXFSZ ignored"][yes_no(c.ignore_sigxfsz)];
        ++values_["stopped and continued"][yes_no(c.stopped)];
        const Locale& locale = locales.at(c.locale);
        ++values_["locale"][std::string("LC_ALL=") + locale.all + " LC_CTYPE=" + locale.ctype + " LANG=" + locale.lang];
        // The occurrence is left out, so failures of the same call with the same error share a
        // line. A persistent EIO of write would read "write EIO on", a single one "write EIO".
        ++values_["failed call"]
                 [c.fault ? c.fault->call + " " + c.fault->error + (c.fault->persistent ? " on" : "") : "none"];
        ++values_["writes watched"][yes_no(c.watched)];
        ++values_["reads and writes interrupted, writes shortened"][yes_no(c.flaky)];
        if (c.by_name) ++values_["standard input closed, the input named"][yes_no(c.standard_input_closed)];
        ++values_["runner"][word(runner_words, c.runner)];
        if (c.fanout()) ++values_["owner of the existing files and FIFOs"][word(owner_words, c.owner)];
        // A guard set to 0 is told apart from no guard: the first reads "protected_regular=0" or
        // "protected_fifos=0", the second "none".
        ++values_["kernel's guard set"][!c.guard
                                            ? "none"
                                            : std::string(c.guard->fifos ? "protected_fifos=" : "protected_regular=") +
                                                  std::to_string(c.guard->value)];
        ++values_["/proc hidden"][yes_no(c.proc_hidden)];
        if (c.proc_hidden) ++values_["/proc hidden: a stranger's file system there"][yes_no(c.strangers_proc)];
        ++values_["sockets"][words(c.sockets)];
        ++values_["a closed standard descriptor named by its path"]
                 [c.closed_one_named ? std::to_string(*c.closed_one_named) : "none"];
        if (c.fanout()) count_meanwhile(c);
        for (const std::string& meeting : meetings_reached(c)) ++meetings_[meeting];
    }

    // Looks the text up without adding it, so asking leaves the counts unchanged. A meeting that
    // was never counted gives 0, and so does one whose wording differs by a single character.
    int reached(const std::string& meeting) const {
        const auto found = meetings_.find(meeting);
        return found == meetings_.end() ? 0 : found->second;
    }

    // Values appear in the order of their text, so a descriptor limit of 10 comes before 9. A
    // value that no case took has no line at all.
    void print(std::ostream& out) const {
        out << "What the explorer reached, in cases drawn (shrinking included):\n";
        for (const auto& [dimension, values] : values_) {
            out << "  " << dimension << ":\n";
            for (const auto& [value, count] : values) out << "    " << count << "  " << value << "\n";
        }
        out << "  meetings:\n";
        // Goes by the named meetings rather than the counted ones, so a meeting never reached
        // shows as 0. One that was reached but is not named for this machine is not printed.
        for (const std::string& meeting : named_meetings())
            out << "    " << reached(meeting) << "  " << meeting << "\n";
    }

private:
    // A case without a change adds only to "nothing"; the other dimensions here then keep their
    // counts, since they describe names that such a case does not have.
    void count_meanwhile(const Case& c) {
        if (!c.meanwhile) {
            ++values_["changed while fanout waits on a FIFO"]["nothing"];
            return;
        }
        const Meanwhile& m = *c.meanwhile;
        ++values_["changed while fanout waits on a FIFO"][word(change_words, m.change)];
        ++values_["names after that FIFO"][word(later_words, m.later)];
        ++values_["between that FIFO and the names after it"][word(between_words, m.between)];
        ++values_["one more existing file there, named before that FIFO"][m.named_before ? "yes" : "no"];
        for (const bool existing : m.existing) ++values_["a name after that FIFO"][existing ? "existing" : "new"];
    }

    // From a dimension to its values to their counts.
    std::map<std::string, std::map<std::string, int>> values_;
    std::map<std::string, int> meetings_;
};

// This run's count.
Coverage& coverage();

}  // namespace test::explore
