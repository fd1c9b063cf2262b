// What a station knows of the modules it has seen: which are at work, which are done
// until they are unplugged, and which to take up next. No threads, no devices: the
// station feeds it the lists it reads and the runs that end.
#pragma once

#include <set>
#include <string>
#include <vector>

class StationBook {
public:
    // The serials listed now. Modules no longer listed are forgotten (a done one will
    // be programmed again when it comes back); returns the listed ones to take up,
    // which count as at work from now on.
    std::vector<std::string> follow(const std::vector<std::string>& listed);
    // A module's run ended. It is done until unplugged, unless it was unplugged while
    // at work: then it is taken up again when it comes back.
    void finished(const std::string& serial);

private:
    std::set<std::string> atWork;
    std::set<std::string> leftDuringRun;
    std::set<std::string> done;
};
