// The reference for canonical JSON: Go's encoding/json re-marshal of a whole
// document (Unmarshal into interface{}, then Marshal, which sorts object
// keys), timed the same way as bench/timing/canonical_time.cpp.
//
//	remarshal FILE...
//
// Prints one line per file: file=PATH bytes=N ns_per_op=MEDIAN (the median of
// five timed batches of about 0.2 s each).
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"sort"
	"time"
)

func remarshal(doc []byte) (int, error) {
	var v interface{}
	if err := json.Unmarshal(doc, &v); err != nil {
		return 0, err
	}
	out, err := json.Marshal(v)
	return len(out), err
}

// batch returns the nanoseconds per re-marshal over n calls.
func batch(doc []byte, n int) (float64, error) {
	sink := 0
	start := time.Now()
	for i := 0; i < n; i++ {
		size, err := remarshal(doc)
		if err != nil {
			return 0, err
		}
		sink += size
	}
	elapsed := time.Since(start)
	if sink == 0 {
		return 0, fmt.Errorf("empty output")
	}
	return float64(elapsed.Nanoseconds()) / float64(n), nil
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: remarshal FILE...")
		os.Exit(2)
	}
	for _, path := range os.Args[1:] {
		doc, err := os.ReadFile(path)
		if err != nil {
			fmt.Fprintln(os.Stderr, "remarshal:", err)
			os.Exit(1)
		}
		if _, err := batch(doc, 1); err != nil {
			fmt.Fprintf(os.Stderr, "remarshal: %s: %v\n", path, err)
			os.Exit(1)
		}
		n := 1
		for {
			t, _ := batch(doc, n)
			if t*float64(n) >= 2e7 || n >= 1<<30 {
				break
			}
			n *= 4
		}
		t, _ := batch(doc, n)
		n = int(2e8 / t)
		if n < 1 {
			n = 1
		}
		times := make([]float64, 5)
		for i := range times {
			times[i], _ = batch(doc, n)
		}
		sort.Float64s(times)
		fmt.Printf("file=%s bytes=%d ns_per_op=%.1f\n", path, len(doc), times[2])
	}
}
