#include "cli/station_book.h"

#include <algorithm>

std::vector<std::string> StationBook::follow(const std::vector<std::string>& listed) {
    const auto isListed = [&listed](const std::string& serial) {
        return std::find(listed.begin(), listed.end(), serial) != listed.end();
    };
    for (auto it = done.begin(); it != done.end();) it = isListed(*it) ? std::next(it) : done.erase(it);
    for (const std::string& serial : atWork) {
        if (!isListed(serial)) leftDuringRun.insert(serial);
    }
    std::vector<std::string> takeUp;
    for (const std::string& serial : listed) {
        if (atWork.count(serial) != 0 || done.count(serial) != 0) continue;
        atWork.insert(serial);
        takeUp.push_back(serial);
    }
    return takeUp;
}

void StationBook::finished(const std::string& serial) {
    atWork.erase(serial);
    if (leftDuringRun.erase(serial) == 0) done.insert(serial);
}
