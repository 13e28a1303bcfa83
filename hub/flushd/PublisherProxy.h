#pragma once
// Republishes on the external endpoint whatever publishers connected to the internal one publish: a SUB
// socket bound at //StatsEngine/IntPublisherConnection, subscribed to everything, forwarded unchanged (all
// frames) to a PUB socket bound at //StatsEngine/ExtPublisherConnection.

#include <string>

struct PublisherEndpoints {
  std::string external;
  std::string internal;
};

// Both keys are required: throws the configuration reader's "Node not found: " error.
PublisherEndpoints ReadPublisherEndpoints(const std::string& configFile);

// The thread body: -1 after an ERROR line when a socket cannot be bound, else runs the proxy until the daemon
// stops and returns 0.
int RunPublisherProxy(const PublisherEndpoints& endpoints);
