// The reference for the dry-run timing: the least a client has to do for the
// same answer. One QUIC dial to the control service, the handshake with the
// peer's leaf certificate pinned by its SHA-256 and the fabric ALPN, one
// control request in a fabric data frame on a fresh stream, and its answer
// read and checked. It exits 0 only when the answer is a 200 control
// response; any failure is reported on standard error with exit code 1.
//
//	fabric_client -addr 127.0.0.1:PORT -pin HEX -path '/clusters/.../plan?...'
package main

import (
	"bytes"
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"strings"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	alpn            = "zel-fabric-data-session-v1"
	frameHeaderSize = 32
	frameData       = 5
	trafficControl  = 4
	controlStreamID = 3
	maxPayload      = 1 << 20
)

func normalizePin(pin string) string {
	p := strings.ToLower(strings.TrimSpace(pin))
	p = strings.ReplaceAll(p, "sha256:", "")
	return strings.ReplaceAll(p, ":", "")
}

func encodeFrame(typ, class byte, streamID, seq uint64, payload []byte) []byte {
	buf := make([]byte, frameHeaderSize+len(payload))
	copy(buf, "ZELF")
	buf[4] = 1 // version
	buf[5] = typ
	buf[8] = class
	binary.BigEndian.PutUint64(buf[12:], streamID)
	binary.BigEndian.PutUint64(buf[20:], seq)
	binary.BigEndian.PutUint32(buf[28:], uint32(len(payload)))
	copy(buf[frameHeaderSize:], payload)
	return buf
}

type frame struct {
	typ      byte
	streamID uint64
	seq      uint64
	payload  []byte
}

func readFrame(r io.Reader) (frame, error) {
	var h [frameHeaderSize]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return frame{}, err
	}
	if string(h[:4]) != "ZELF" || h[4] != 1 {
		return frame{}, errors.New("bad frame header")
	}
	n := binary.BigEndian.Uint32(h[28:])
	if n > maxPayload {
		return frame{}, fmt.Errorf("frame payload too long: %d", n)
	}
	f := frame{typ: h[5], streamID: binary.BigEndian.Uint64(h[12:]), seq: binary.BigEndian.Uint64(h[20:])}
	f.payload = make([]byte, n)
	_, err := io.ReadFull(r, f.payload)
	return f, err
}

// requestPayload encodes {"method":"GET","path":...} as the agent does:
// keys in that order, no HTML escaping.
func requestPayload(path string) ([]byte, error) {
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(path); err != nil {
		return nil, err
	}
	return []byte(`{"method":"GET","path":` + strings.TrimRight(b.String(), "\n") + `}`), nil
}

func run(addr, pin, path string) error {
	pin = normalizePin(pin)
	tlsConf := &tls.Config{
		NextProtos: []string{alpn},
		// The pin replaces the chain check, as in the agent.
		InsecureSkipVerify: true,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) == 0 {
				return errors.New("peer certificate missing")
			}
			sum := sha256.Sum256(raw[0])
			if hex.EncodeToString(sum[:]) != pin {
				return errors.New("peer certificate fingerprint mismatch")
			}
			return nil
		},
	}
	ctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, addr, tlsConf, &quic.Config{HandshakeIdleTimeout: 5 * time.Second})
	if err != nil {
		return err
	}
	defer conn.CloseWithError(0, "closed")
	if conn.ConnectionState().TLS.NegotiatedProtocol != alpn {
		return errors.New("ALPN not negotiated")
	}
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return err
	}
	payload, err := requestPayload(path)
	if err != nil {
		return err
	}
	const seq = 1
	if _, err := stream.Write(encodeFrame(frameData, trafficControl, controlStreamID, seq, payload)); err != nil {
		return err
	}
	_ = stream.SetReadDeadline(time.Now().Add(5 * time.Second))
	for {
		f, err := readFrame(stream)
		if err != nil {
			return err
		}
		if f.typ != frameData || f.streamID != controlStreamID || f.seq != seq {
			continue
		}
		var envelope struct {
			Payload struct {
				StatusCode int `json:"status_code"`
			} `json:"payload"`
			Error string `json:"error"`
		}
		if err := json.Unmarshal(f.payload, &envelope); err != nil {
			return err
		}
		if envelope.Error != "" {
			return errors.New(envelope.Error)
		}
		if envelope.Payload.StatusCode != 200 {
			return fmt.Errorf("status %d", envelope.Payload.StatusCode)
		}
		stream.Close()
		return nil
	}
}

func main() {
	addr := flag.String("addr", "", "host:port of the control service")
	pin := flag.String("pin", "", "SHA-256 of the peer's leaf certificate (hex)")
	path := flag.String("path", "", "control request path")
	flag.Parse()
	if *addr == "" || *pin == "" || *path == "" {
		fmt.Fprintln(os.Stderr, "fabric_client: -addr, -pin and -path are required")
		os.Exit(2)
	}
	if err := run(*addr, *pin, *path); err != nil {
		fmt.Fprintln(os.Stderr, "fabric_client:", err)
		os.Exit(1)
	}
}
