#pragma once
// The proxy between the query daemon's front end (a ROUTER at the configured endpoint, where clients send
// requests) and its back end (a ROUTER at kVrpBackendEndpoint, where the request workers' REQ sockets
// connect). Each request goes to the idle worker with the smallest identity, or, when every worker is busy,
// waits in the proxy (oldest first) for the next worker that replies; each reply goes back to the client
// that asked, and frees its worker. A worker's
// check-in (DOMAIN_REQUEST) makes it idle and is never forwarded.
//
// Every request gets an answer: one that cannot be handed to a worker (none has checked in), or whose body
// is not a VRP message, is answered here with an error reply.

// Runs on the calling thread, the only user of both sockets, until polling fails or `stopFd` (a descriptor,
// -1 for none) becomes readable.
void RunLoadBalancer(void* frontend, void* backend, int stopFd = -1);
