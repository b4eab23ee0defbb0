// Every gRPC header reads this one first; in a layer below the provider it
// is found here instead of the real one.
#error "this layer does not use gRPC: only host, controller and app do"
