#include "cli/station_book.h"

#include <algorithm>

std::vector<std::string> StationBook::follow(const std::vector<std::string>& listed, const std::set<std::string>& held) {
    const auto isListed = [&listed](const std::string& key) {
        return std::find(listed.begin(), listed.end(), key) != listed.end();
    };
    for (auto it = done.begin(); it != done.end();) it = isListed(*it) ? std::next(it) : done.erase(it);
    for (const std::string& key : atWork) {
        if (!isListed(key)) leftDuringRun.insert(key);
    }
    std::vector<std::string> takeUp;
    for (const std::string& key : listed) {
        if (atWork.count(key) != 0 || done.count(key) != 0 || held.count(key) != 0) continue;
        atWork.insert(key);
        takeUp.push_back(key);
    }
    return takeUp;
}

void StationBook::finished(const std::string& key) {
    atWork.erase(key);
    if (leftDuringRun.erase(key) == 0) done.insert(key);
}

void StationBook::again(const std::string& key) {
    atWork.erase(key);
    leftDuringRun.erase(key);
}
