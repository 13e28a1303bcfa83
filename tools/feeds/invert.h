#pragma once
// The feed compiler behind mkfeeddb and the lookup behind veltor_feedlookup: each is the whole program,
// taking the command line and giving the exit status.

namespace veltor::feeds {

// mkfeeddb bl-directory output-db
int CompileFeeds(int argc, char** argv);
// veltor_feedlookup test-db key
int LookupFeed(int argc, char** argv);

}  // namespace veltor::feeds
